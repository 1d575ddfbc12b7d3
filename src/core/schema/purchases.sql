-- Supplier invoices and their lines.

-- `date` is the invoice's own date-time (lists and reports use it);
-- `discount` is an amount of money.
CREATE TABLE IF NOT EXISTS `purchase` (
  `id`             INT         NOT NULL AUTO_INCREMENT,
  `invoice_number` VARCHAR(50) NOT NULL,
  `supplier_id`    INT         NOT NULL,
  `user_id`        INT         NOT NULL,
  `date`           DATETIME    NOT NULL,
  `subtotal`       DOUBLE      NOT NULL,
  `discount`       DOUBLE      NOT NULL,
  `tax`            DOUBLE      NOT NULL,
  `total`          DOUBLE      NOT NULL,
  `status`         VARCHAR(20) NULL,
  `created_at`     DATETIME    NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `invoice_number` (`invoice_number`),
  KEY `ix_purchase_date` (`date`),
  FOREIGN KEY (`supplier_id`) REFERENCES `supplier` (`id`),
  FOREIGN KEY (`user_id`) REFERENCES `user` (`id`)
) ENGINE=InnoDB;

-- The product is named, not referenced; a line's total is quantity * price.
CREATE TABLE IF NOT EXISTS `purchase_item` (
  `id`           INT          NOT NULL AUTO_INCREMENT,
  `purchase_id`  INT          NOT NULL,
  `product_name` VARCHAR(100) NOT NULL,
  `quantity`     DOUBLE       NOT NULL,
  `price`        DOUBLE       NOT NULL,
  `created_at`   DATETIME     NULL,
  PRIMARY KEY (`id`),
  FOREIGN KEY (`purchase_id`) REFERENCES `purchase` (`id`)
) ENGINE=InnoDB;

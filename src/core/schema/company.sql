-- The company's own record and its mail address book.

-- One row in use (the first found); the model creates it on first use.
-- `email_password` is stored encrypted ("enc1:..."), plain text only in
-- databases written before that.
CREATE TABLE IF NOT EXISTS `company_settings` (
  `id`             INT          NOT NULL AUTO_INCREMENT,
  `company_name`   VARCHAR(255) NOT NULL,
  `branch_name`    VARCHAR(255) NOT NULL,
  `logo_path`      VARCHAR(255) NULL,
  `smtp_server`    VARCHAR(255) NULL,
  `smtp_port`      INT          NULL,
  `email_address`  VARCHAR(255) NULL,
  `email_password` VARCHAR(255) NULL,
  `created_at`     DATETIME     NULL,
  `updated_at`     DATETIME     NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS `email_contact` (
  `id`         INT          NOT NULL AUTO_INCREMENT,
  `name`       VARCHAR(100) NOT NULL,
  `email`      VARCHAR(120) NOT NULL,
  `created_at` DATETIME     NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `email` (`email`)
) ENGINE=InnoDB;

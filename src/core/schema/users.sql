-- Who can sign in, and what each user may do.

-- `password` holds the argon2id hash text, never the password. `username`
-- takes the NO PAD form of the database's collation ({no_pad}, filled in at
-- creation): sign-in tells "bob " from "bob", and so must the unique key.
CREATE TABLE IF NOT EXISTS `user` (
  `id`         INT          NOT NULL AUTO_INCREMENT,
  `username`   VARCHAR(80)  NOT NULL COLLATE {no_pad},
  `password`   VARCHAR(120) NOT NULL,
  `created_at` DATETIME     NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `username` (`username`)
) ENGINE=InnoDB;

-- One row per user by convention (the first row found wins); user_id is not
-- unique. A missing row or a NULL flag means "not allowed".
CREATE TABLE IF NOT EXISTS `user_permission` (
  `id`                           INT        NOT NULL AUTO_INCREMENT,
  `user_id`                      INT        NOT NULL,
  `can_view_reports`             TINYINT(1) NULL,
  `can_manage_inventory`         TINYINT(1) NULL,
  `can_access_tables_section`    TINYINT(1) NULL,
  `can_manage_users`             TINYINT(1) NULL,
  `can_manage_buttons`           TINYINT(1) NULL,
  `can_manage_products`          TINYINT(1) NULL,
  `can_manage_products_add_edit` TINYINT(1) NULL,
  `can_manage_categories`        TINYINT(1) NULL,
  `can_manage_suppliers`         TINYINT(1) NULL,
  `can_view_purchase_history`    TINYINT(1) NULL,
  `can_view_purchase_edit`       TINYINT(1) NULL,
  `can_manage_settings`          TINYINT(1) NULL,
  `can_cancel_orders`            TINYINT(1) NULL,
  `can_apply_discounts`          TINYINT(1) NULL,
  `can_manage_tables`            TINYINT(1) NULL,
  `can_view_kitchen_orders`      TINYINT(1) NULL,
  PRIMARY KEY (`id`),
  FOREIGN KEY (`user_id`) REFERENCES `user` (`id`)
) ENGINE=InnoDB;
